from cart import cart_total


if __name__ == "__main__":
    items = [(10.0, 2), (5.0, 1)]
    print("total with 10% off:", cart_total(items, 10))
